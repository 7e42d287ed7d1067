# Stand-in for the outside SDK constants module.

# Shell start-up files, relative to the home directory, that keep exported variables.
BASH_FILE = (".bashrc", ".bash_profile", ".zshrc", ".profile")
