# Stand-in for the outside data-service client core package.
