# Stand-in for the outside convertible-bond mod package.
