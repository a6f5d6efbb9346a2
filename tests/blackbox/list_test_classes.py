"""Lists the test classes of black-box test modules, one "module.Class" a
line, so that CTest can run each class as a test of its own.

A test class derives (directly or through classes of the same module) from
a class whose name ends in "TestCase" and has at least one test method of
its own or inherited within the module. The modules are read, not imported.

    list_test_classes.py test_a.py [test_b.py ...]
"""

import ast
import os
import sys


def test_classes(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def base_names(node):
        for base in node.bases:
            if isinstance(base, ast.Name):
                yield base.id
            elif isinstance(base, ast.Attribute):
                yield base.attr

    def is_test_case(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return False
        return any(b.endswith("TestCase") and b not in classes or is_test_case(b, seen + (name,))
                   for b in base_names(node))

    def has_tests(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return False
        own = any(isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef))
                  and item.name.startswith("test") for item in node.body)
        return own or any(has_tests(b, seen + (name,)) for b in base_names(node))

    return [name for name in classes if is_test_case(name) and has_tests(name)]


def main(paths):
    for path in paths:
        module = os.path.splitext(os.path.basename(path))[0]
        for name in test_classes(path):
            print("%s.%s" % (module, name))


if __name__ == "__main__":
    main(sys.argv[1:])
