# Stand-in for the outside engine package (modules of this project are installed inside it).
