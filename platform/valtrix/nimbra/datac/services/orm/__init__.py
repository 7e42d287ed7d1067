# Stand-in for the outside data-package ORM package.
