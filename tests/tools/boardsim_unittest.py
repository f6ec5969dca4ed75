"""What the boardsim tool tests built on unittest share: the --boardsim argument, taken before unittest's own."""

import argparse
import os
import sys
import unittest


def main(module):
    """Sets module.BOARDSIM from --boardsim and runs the module's tests with the other arguments."""
    parser = argparse.ArgumentParser(description=module.__doc__.splitlines()[0])
    parser.add_argument("--boardsim", required=True)
    args, rest = parser.parse_known_args()
    module.BOARDSIM = os.path.abspath(args.boardsim)
    unittest.main(module=module, argv=[sys.argv[0], *rest], verbosity=2)
