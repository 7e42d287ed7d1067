# Stand-in for the outside engine core package.
