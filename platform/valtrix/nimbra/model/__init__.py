# Stand-in for the outside engine model package.
