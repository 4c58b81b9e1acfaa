"""The command line's parts: its options table, the project settings, the compiler choice,
the warnings report and the progress line (__main__.py runs the commands)."""
