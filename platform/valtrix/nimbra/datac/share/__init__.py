# Stand-in for the outside data-package shared helpers package.
