# Stand-in for the outside engine portfolio package.
