# Stand-in for the outside engine data package.
