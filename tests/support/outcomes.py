"""How a call ended, for comparing an entry point with its plain-Python rendering.

    settle(fn, *args, **kwargs)  ->  ("returned", value) or ("raised", type, text)
"""


def settle(fn, *args, **kwargs):
    try:
        return "returned", fn(*args, **kwargs)
    except Exception as error:  # every error is compared with the rendering's
        return "raised", type(error), str(error)
