# Stand-in for the outside SDK set-up package.
