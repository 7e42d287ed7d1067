# Stand-in for the outside trading and market-data gateway package.
"""The gateway: a base strategy class with a recording context, its enumerations and callback records.

Nothing here connects anywhere. The context records every operation a strategy asks of it, keeps
the timers it was given so that a test can fire them, and can hand callbacks to its strategy.
"""
