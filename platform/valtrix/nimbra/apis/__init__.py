# Stand-in for the outside engine's strategy API package.
