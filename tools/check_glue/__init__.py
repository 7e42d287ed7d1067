"""tools/check-glue, by concern: reading code (code), the text rules (text_rules), the sources and
headers of ours (sources), reading the build (build, dwarf), the storage rule (storage), the glue's
rules read from the build's calls (calls), and the run of them all (main)."""
