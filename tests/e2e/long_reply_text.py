"""The text of the test service's long replies (a {"deltas": N, "bytes": B} step), as the service
writes it: the tests compare a reply the page shows with it, character for character."""

WORDS = "流式回复的一段文字，逐步显示在对话里"


def delta_text(index, size):
    """The text of delta `index`, exactly `size` bytes of UTF-8: the index in five digits and a
    space, words, blanks to fill, and two closing bytes (", " within a line, ".\\n" at the end of
    every tenth delta, "\\n\\n" at every fiftieth)."""
    text = f"{index % 100000:05} ".encode()
    word = index
    while len(text) + 3 + 2 <= size:
        text += WORDS[word % len(WORDS)].encode()
        word += 1
    text += b" " * (size - 2 - len(text))
    text += b"\n\n" if index % 50 == 49 else b".\n" if index % 10 == 9 else b", "
    return text[:size].decode()


def reply_text(count, size):
    """The whole text of `count` deltas of `size` bytes."""
    return "".join(delta_text(index, size) for index in range(count))
