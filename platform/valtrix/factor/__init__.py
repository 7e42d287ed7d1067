# Stand-in for the outside factor package: moving-average operators and a factor calculator.
