# Builds and installs the extension module and the pallorix command (run by
# the installing interpreter): `pip install .` with Python 2.7.
import glob

from setuptools import setup, Extension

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
    version='0.1.0',
    description='Importing it converts a folder of images into grayscale JPEGs',
    ext_modules=[pallorix],
    packages=['pallorix_command'],
    package_dir={'': 'command'},
    # A plain script: its first line becomes the installing interpreter.
    scripts=['command/pallorix'],
    zip_safe=False,
)
