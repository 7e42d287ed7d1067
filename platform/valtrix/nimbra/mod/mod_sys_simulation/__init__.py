# Stand-in for the outside simulation mod package.
