"""What a terminal shows for text written to it, for tests of progress bars and log lines."""


def screen(text):
    """The non-blank lines a terminal shows for `text`: within a line a carriage return goes back
    to its start and what follows overwrites what was there; trailing blanks are dropped."""
    lines = []
    for written in text.split("\n"):
        shown = ""
        for part in written.split("\r"):
            shown = part + shown[len(part):]
        if shown.strip():
            lines.append(shown.rstrip())
    return lines
