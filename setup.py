# Builds and installs the extension module and the pallorix command (run by
# the installing interpreter), with the packages they need at run time and
# the manual page: `pip install .` with Python 2.7.
import glob
import os
import re

from setuptools import setup, Extension

HERE = os.path.dirname(os.path.abspath(__file__))
# What the module and the command import; their versions are the ones that
# requirements.txt pins for the project's own environment.
RUNTIME = ('numpy', 'opencv-python-headless')


def version():
    # Read, not imported: the command's package needs what it installs.
    with open(os.path.join(HERE, 'command', 'pallorix_command', '__init__.py')) as f:
        return re.search(r"^VERSION = '([^']+)'$", f.read(), re.M).group(1)


def pinned(names):
    pins = {}
    with open(os.path.join(HERE, 'requirements.txt')) as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            match = re.match(r'^([A-Za-z0-9._-]+)\s*==\s*(\S+)$', line)
            if match:
                pins[match.group(1).lower()] = line
    missing = [name for name in names if name not in pins]
    if missing:
        raise SystemExit('requirements.txt pins no version of %s' % ', '.join(missing))
    return [pins[name] for name in names]


sources = (['module/state.cpp', 'module/version.cpp', 'module/pallorix.cpp']
           + sorted(glob.glob('support/*.cpp')))

pallorix = Extension(
    'pallorix',
    sources=sources,
    include_dirs=['.'],
    language='c++',
    libraries=['stdc++'],
    extra_compile_args=['-std=c++17', '-fvisibility=hidden', '-fno-exceptions',
                        '-fno-rtti', '-fno-strict-aliasing', '-Wall', '-Wextra'],
    extra_link_args=['-Wl,--version-script=module/exports.map'],
    depends=glob.glob('module/*.h') + glob.glob('support/*.h') + ['module/exports.map'],
)

setup(
    name='pallorix',
    version=version(),
    description='Importing it converts a folder of images into grayscale JPEGs',
    # The module is written against Python 2.7's C interface.
    python_requires='>=2.7, <3',
    install_requires=pinned(RUNTIME),
    ext_modules=[pallorix],
    packages=['pallorix_command', 'pallorix_command.engines'],
    package_dir={'': 'command'},
    # A plain script: its first line becomes the installing interpreter.
    scripts=['command/pallorix'],
    # Below the environment's prefix, where man finds it next to bin/.
    data_files=[('share/man/man1', ['pallorix.1'])],
    zip_safe=False,
)
