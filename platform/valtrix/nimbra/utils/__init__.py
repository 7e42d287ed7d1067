# Stand-in for the outside engine utilities package.
