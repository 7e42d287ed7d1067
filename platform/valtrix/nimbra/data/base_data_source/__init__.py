# Stand-in for the outside engine's base data source package.
