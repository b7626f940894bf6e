"""python -m pallorix_command.cv2identity [--libraries]: the build of cv2 that this interpreter
imports, in one line, for checking that every machine of a run has the same.

    opencv 4.3.0 build=0f3a9c2e71d4 libraries=5b08e1c7a9f2

`build` is a hash of cv2.getBuildInformation(): the compiler, the options,
the CPU dispatch and the codec versions it was built with. `libraries` is a
hash of the contents of every shared library that importing cv2 loads from
outside its own folder (for the source build, Debian's libjpeg, libpng,
zlib and the other codec libraries), so that one cv2.so on shared storage
still tells two machines apart whose codec libraries differ. The C and C++
runtime and glib (which the wheel links for threads) are left out: no
picture goes through them, and machines differ in them for other reasons.
`--libraries` adds one line per library: its name and sha256.

Status 1 with the reason on stderr when cv2 does not import; a shared
library that is missing is named, with its Debian package for the source
build. Run it in a fresh interpreter with the run's PYTHONPATH: it tells
the libraries apart by what `import cv2` maps into the process.
"""
import hashlib
import imp
import os
import re
import sys

# The loader, the C and C++ runtime, and glib with its own dependency.
LEFT_OUT = re.compile(r'(ld-linux.*|lib(c|m|dl|pthread|rt|stdc\+\+|gcc_s|glib-2\.0|gthread-2\.0'
                      r'|pcre2?(-8)?))\.so')
MISSING = re.compile(r'(\S+\.so[.\d]*): cannot open shared object file')
LIBRARY_LIST = 'runtime-libraries.txt'  # written into the package by tools/build-cv2


class Cv2DoesNotImport(Exception):
    """`module` (numpy or cv2) does not import; `detail` is what the
    import said."""

    def __init__(self, message, module='cv2', detail=None):
        Exception.__init__(self, message)
        self.module = module
        self.detail = detail or message


def mapped_libraries():
    paths = set()
    with open('/proc/self/maps') as maps:
        for line in maps:
            fields = line.split(None, 5)
            if len(fields) == 6:
                path = fields[5].strip()
                if path.endswith('.so') or '.so.' in os.path.basename(path):
                    paths.add(path)
    return paths


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            digest.update(block)
    return digest.hexdigest()


def debian_package(library):
    """The package that the source build recorded for LIBRARY, or None."""
    try:
        folder = imp.find_module('cv2')[1]
        with open(os.path.join(folder, LIBRARY_LIST)) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2 and fields[0] == library:
                    return fields[1]
    except (ImportError, IOError):
        pass
    return None


def import_cv2():
    try:
        import cv2
    except ImportError as error:
        missing = MISSING.search(str(error))
        if not missing:
            raise Cv2DoesNotImport('cv2 does not import: %s' % error, detail=str(error))
        library = missing.group(1)
        package = debian_package(library)
        raise Cv2DoesNotImport(
            'cv2 does not import: this machine has no %s%s, which this build of cv2 needs'
            % (library, ' (Debian package %s)' % package if package else ''))
    return cv2


def libraries():
    """[(file name, sha256)] of the libraries that importing cv2 loads, and cv2."""
    if 'cv2' in sys.modules or 'numpy' in sys.modules:
        raise RuntimeError('cv2_identity needs a fresh interpreter: cv2 or numpy is loaded already')
    # numpy first: it is pinned on its own, and cv2 imports it.
    try:
        __import__('numpy')
    except ImportError as error:
        raise Cv2DoesNotImport('cv2 does not import: numpy does not: %s' % error, 'numpy',
                               str(error))
    before = mapped_libraries()
    cv2 = import_cv2()
    own = os.path.realpath(os.path.dirname(cv2.__file__)) + os.sep
    found = []
    for path in mapped_libraries() - before:
        real = os.path.realpath(path)
        name = os.path.basename(real)
        if real.startswith(own) or LEFT_OUT.match(name):
            continue
        found.append((name, sha256_of(real)))
    return sorted(found), cv2


def identity_and_libraries():
    found, cv2 = libraries()
    build = hashlib.sha256(cv2.getBuildInformation().encode('utf-8')).hexdigest()
    libs = hashlib.sha256(''.join('%s %s\n' % item for item in found)).hexdigest()
    line = 'opencv %s build=%s libraries=%s' % (cv2.__version__, build[:12], libs[:12])
    return line, found


def identity():
    """The one line; raises Cv2DoesNotImport with the reason."""
    return identity_and_libraries()[0]


def main(argv):
    try:
        line, found = identity_and_libraries()
    except Cv2DoesNotImport as error:
        sys.stderr.write('%s\n' % error)
        return 1
    print(line)
    if argv[1:] == ['--libraries']:
        for name, digest in found:
            print('%s %s' % (name, digest))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
