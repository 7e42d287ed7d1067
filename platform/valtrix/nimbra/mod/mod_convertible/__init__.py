# Stand-in for the outside convertible-bond mod package.

# What the stand-in modules of this package saw, in order: ("import", name) when one is imported,
# then (component, operation, args) for every construction and call.
events = []
