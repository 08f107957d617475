"""The dry run's notes as the tests read them."""


def share_text(x: float) -> str:
    """A share as a note writes it: two decimals in exponent form, the
    exponent without a sign for positive powers or leading zeros ("3.17e-3")."""
    mantissa, exponent = f"{x:.2e}".split("e")
    return f"{mantissa}e{int(exponent)}"
