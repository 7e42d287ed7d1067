# Stand-in for the outside quant-data mod's data-source package.
