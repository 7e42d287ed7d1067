# Stand-in for the outside data-package services package.
