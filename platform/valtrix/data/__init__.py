# Stand-in for the outside data-client package.
