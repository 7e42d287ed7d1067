# Stand-in for the outside data package object; export_as_api publishes functions on it by name.
