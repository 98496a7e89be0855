"""The main job: imports vorn_rozude_native and prints its version and its API.

Each entry of ``__all__`` is listed in the module's registration order, with its text signature.
"""

import vorn_rozude_native as native


def describe(name: str) -> str:
    entry = getattr(native, name)
    if isinstance(entry, type):
        kind = "class"
    elif callable(entry):
        kind = "def"
    else:
        return f"{name} = {entry!r}"
    signature = getattr(entry, "__text_signature__", None)
    if signature is None:
        # A class without a constructor (a result record) shows no signature.
        signature = "" if kind == "class" else "(...)"
    return f"{kind} {name}{signature}"


def main() -> None:
    print(f"vorn_rozude_native {native.__version__}")
    print(f"module file: {native.__file__}")
    print(f"API ({len(native.__all__)} names in __all__):")
    for name in native.__all__:
        print(f"  {describe(name)}")


if __name__ == "__main__":
    main()
