"""python3 -m quorvane: the command line (quorvane.cli)."""
import sys


def main(argv=None) -> int:
    args = sys.argv[1:] if argv is None else list(argv)
    if args == ["--version"]:
        # The whole command line's imports would be most of the answer's time.
        from .about import version_line
        print(version_line())
        return 0
    from .cli import main as command_line
    return command_line(argv)


if __name__ == "__main__":
    sys.exit(main())
