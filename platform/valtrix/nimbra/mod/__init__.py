# Stand-in for the outside engine mods package.
