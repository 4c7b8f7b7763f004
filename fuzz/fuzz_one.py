"""Runs one differential target under atheris/libFuzzer:

    python fuzz/fuzz_one.py NAME [libFuzzer options and corpus folders]

Replaying a file without atheris: python fuzz/fuzz_one.py NAME --replay FILE..."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import targets  # noqa: E402


def main():
    name = sys.argv[1]
    check = targets.TARGETS[name]
    targets.prepare(name)
    if len(sys.argv) > 2 and sys.argv[2] == "--replay":
        for path in sys.argv[3:]:
            with open(path, "rb") as f:
                check(f.read())
            print("ok", path)
        return
    import atheris
    atheris.Setup([sys.argv[0]] + sys.argv[2:], check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
