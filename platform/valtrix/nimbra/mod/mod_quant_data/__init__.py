# Stand-in for the outside quant-data mod package.
