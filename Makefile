# pallorix: build, example run, tests. Everything it needs is installed by
# tools/setup-env into .env/ (ignored by git).

PY := $(shell tools/find-python2)
ifeq ($(PY),)
$(error no Python 2.7 interpreter found (see the message above); set PYTHON2)
endif
PY_INCLUDE := $(shell $(PY) -c 'import sysconfig; print(sysconfig.get_paths()["include"])')

CXX := g++
BUILD ?= build
OPT ?= -O2
SANITIZE ?=
# The interpreter's headers are system headers: warnings are for our code.
CXXFLAGS := -std=c++17 $(OPT) -g -fPIC -fvisibility=hidden -fno-exceptions -fno-rtti \
	-fno-strict-aliasing -Wall -Wextra -Werror -isystem $(PY_INCLUDE) -I. $(SANITIZE)
LDFLAGS := -shared $(SANITIZE)

SUPPORT_SRC := $(sort $(wildcard support/*.cpp))
STATE_SRC := module/state.cpp module/version.cpp
MODULE_SRC := $(STATE_SRC) module/pallorix.cpp $(SUPPORT_SRC)
# The support layer's test extension stands on support/ alone; the module's
# own units that start-up uses have one of their own.
TESTEXT_SRC := $(SUPPORT_SRC) $(sort $(wildcard tests/ext/*.cpp))
MODULE_TESTEXT_SRC := $(STATE_SRC) support/state.cpp $(sort $(wildcard tests/module_ext/*.cpp))
# Preloaded by the start-up tests to fail one step of the module's start-up.
FAULTS_SRC := tests/faults/faults.cpp

obj = $(patsubst %.cpp,$(BUILD)/obj/%.o,$(1))

ENV := .env/stamp
SITE := $(CURDIR)/.env/site
RUN := PYTHONPATH=$(CURDIR)/$(BUILD):$(SITE) $(PY)

.PHONY: all env build example lint test asan memcheck bench bench-command bench-plan bench-records \
	bench-audit bench-units bench-rates callgrind clean \
	parallel valgrind clang-format sshd slurm turbojpeg faketime
all: build

env: $(ENV)
# cv2 is built from OpenCV's source against Debian's codec libraries by
# default; `make env CV2=wheel` takes the wheel instead. The choice stays
# until another CV2= is given (any target: make test CV2=wheel).
$(ENV): requirements.txt requirements-cv2-source.txt tools/setup-env tools/build-cv2 \
		$(wildcard tools/opencv-patches/*.patch) \
		tools/find-python2 $(if $(CV2),FORCE)
	CV2=$(CV2) tools/setup-env
# Both builds of cv2, each in .env/cv2/BUILD, for the figures.
cv2-builds: env
	tools/build-cv2 wheel
	tools/build-cv2 source
.PHONY: cv2-builds FORCE
FORCE:

build: $(BUILD)/pallorix.so $(BUILD)/_pallorix_test.so $(BUILD)/_pallorix_module_test.so \
	$(BUILD)/pallorix_faults.so

# Programs from Debian that some targets need: installed when missing and
# we are root, else the command that would install them is printed.
parallel:
	@tools/need-debian parallel
valgrind:
	@tools/need-debian valgrind
# The --hosts tests start OpenSSH's server on loopback and log in with ssh.
sshd:
	@tools/need-debian /usr/sbin/sshd openssh-server
	@tools/need-debian ssh openssh-client
# The JPEG reader's tests write and read their pictures with Debian's
# TurboJPEG itself, the library that the source build's reader stands on.
turbojpeg:
	@tools/need-debian --packages libturbojpeg0
# The --slurm tests start a one-node Slurm cluster of their own (munged,
# slurmctld, slurmd) and submit to it with the client commands; strace
# counts what following a job costs the shared storage.
slurm:
	@tools/need-debian --packages slurm-wlm slurmctld slurmd slurm-client munge
	@tools/need-debian strace
	@# The cluster's slow link: this kernel has no netem.
	@tools/need-debian vde_switch vde-switch
	@tools/need-debian wirefilter vde-wirefilter
# A test steps the command's wall clock with libfaketime.
faketime:
	@tools/need-debian faketime

$(BUILD)/pallorix.so: $(call obj,$(MODULE_SRC)) module/exports.map
	$(CXX) $(LDFLAGS) -Wl,--version-script=module/exports.map -o $@ $(call obj,$(MODULE_SRC))

$(BUILD)/_pallorix_test.so: $(call obj,$(TESTEXT_SRC)) tests/ext/exports.map
	$(CXX) $(LDFLAGS) -Wl,--version-script=tests/ext/exports.map -o $@ $(call obj,$(TESTEXT_SRC))

$(BUILD)/_pallorix_module_test.so: $(call obj,$(MODULE_TESTEXT_SRC)) tests/module_ext/exports.map
	$(CXX) $(LDFLAGS) -Wl,--version-script=tests/module_ext/exports.map -o $@ $(call obj,$(MODULE_TESTEXT_SRC))

$(BUILD)/pallorix_faults.so: $(call obj,$(FAULTS_SRC))
	$(CXX) $(LDFLAGS) -o $@ $(call obj,$(FAULTS_SRC)) -ldl

$(BUILD)/obj/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(CXXFLAGS) -MMD -MP -c $< -o $@

# Static type tables in the test extension name only the slots they fill.
$(BUILD)/obj/tests/%.o: CXXFLAGS += -Wno-missing-field-initializers

-include $(shell find $(BUILD)/obj -name '*.d' 2>/dev/null)

# The job on the bundled example folder. The set-up and the build say a
# lot that a newcomer need not read: it goes to a log, shown when they fail.
SETUP_LOG := out/setup.log
example:
	@mkdir -p out
	@echo "pallorix: setting up .env/ and building the module (log: $(SETUP_LOG))"
	@$(MAKE) --no-print-directory env build > $(SETUP_LOG) 2>&1 || \
	  { cat $(SETUP_LOG); echo "pallorix: the set-up failed; its log is $(SETUP_LOG)" >&2; exit 1; }
	@rm -rf out/example
	@$(RUN) -c 'import pallorix' examples/input out/example
	@echo "converted into out/example:" $$(ls out/example)

# Lint, which `make test` runs first: pyflakes (pinned in requirements.txt,
# run by the project's own Python 2.7) over the Python of command/, tests/,
# bench/ and tools/, and clang-format in check mode over the C++. Each
# clang-format major version lays code out its own way, so only the one
# that .clang-format names checks, as Debian's versioned program.
CLANG_FORMAT_MAJOR := $(shell sed -n 's/^. Made with clang-format \([0-9][0-9]*\).*/\1/p' .clang-format)
CLANG_FORMAT ?= clang-format-$(CLANG_FORMAT_MAJOR)
CXX_FILES = $(shell find . \( -path ./.git -o -path ./.env -o -path ./build -o -path ./out \) -prune \
	-o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
lint: env clang-format
	@status=0; \
	$(RUN) -m pyflakes command tests bench tools || status=1; \
	$(CLANG_FORMAT) --dry-run --Werror $(CXX_FILES) || status=1; \
	if [ $$status = 0 ]; then echo "lint: clean"; else echo "lint: findings above" >&2; fi; \
	exit $$status

clang-format:
	@tools/need-debian $(CLANG_FORMAT) clang-format-$(CLANG_FORMAT_MAJOR)
	@version=$$($(CLANG_FORMAT) --version | sed -n 's/.*clang-format version \([0-9][0-9.]*\).*/\1/p'); \
	case "$$version" in \
	$(CLANG_FORMAT_MAJOR).*) ;; \
	*) echo "lint: .clang-format was made with clang-format $(CLANG_FORMAT_MAJOR), but" \
	     "$(CLANG_FORMAT) is version $${version:-unknown}, whose layout differs." \
	     "Install Debian's clang-format-$(CLANG_FORMAT_MAJOR) or set CLANG_FORMAT to" \
	     "a clang-format $(CLANG_FORMAT_MAJOR)." >&2; exit 1;; \
	esac

# TESTS: what pytest runs (a file, a test: TESTS=tests/test_job.py::test_mixed_folder).
TESTS ?= tests
PYTEST_ARGS ?=
test: lint env build parallel sshd slurm turbojpeg faketime
	$(RUN) -m pytest -p no:cacheprovider $(TESTS) $(PYTEST_ARGS)

# Figures, not tests: the job against the plain script and the bare library
# calls (wall time, memory; instructions under callgrind), the fast paths
# against the interpreter's generic calls, the command on every core against
# hand-cut slices (bench-command alone: BENCH_COMMAND_ARGS='--sizes 0
# photos3000') and as a Slurm job array on a one-node cluster of its own, and
# the two builds of cv2 against each other, the C limit and the peers
# (Pillow, Pillow-SIMD, ImageMagick, GraphicsMagick, libvips), on one core
# and on every core.
BENCH_ARGS ?=
BENCH_COMMAND_ARGS ?=
bench: env build cv2-builds
	$(RUN) bench/bench_job.py $(BENCH_ARGS)
	$(RUN) bench/bench_ops.py
	$(MAKE) --no-print-directory bench-plan
	$(MAKE) --no-print-directory bench-records
	$(MAKE) --no-print-directory bench-audit
	$(MAKE) --no-print-directory bench-command
	$(MAKE) --no-print-directory bench-units
	$(MAKE) --no-print-directory bench-rates
	@tools/need-debian --packages slurm-wlm munge || echo "the Slurm figures need slurm-wlm and munge: skipped"
	$(RUN) bench/bench_slurm.py $(BENCH_SLURM_ARGS)
	tools/setup-bench-peers || echo "the peers' figures need their packages: skipped"
	$(RUN) bench/bench_builds.py $(BENCH_BUILDS_ARGS)

bench-command: env build
	@tools/need-debian parallel || echo "the command's figures need GNU parallel: skipped"
	@tools/need-debian mogrify imagemagick || echo "the command's mogrify rows need Debian's imagemagick: skipped"
	$(RUN) bench/bench_command.py $(BENCH_COMMAND_ARGS)

# What the record path costs: --hosts on this machine against -j, files per
# second and the command's and parallel's own CPU a file
# (BENCH_RECORDS_ARGS='--folders 20000' for a tree).
BENCH_RECORDS_ARGS ?=
bench-records: env build parallel
	$(RUN) bench/bench_records.py $(BENCH_RECORDS_ARGS)

# The plan of one large folder, step by step (BENCH_PLAN_ARGS='--sizes 1e6').
BENCH_PLAN_ARGS ?=
bench-plan: env build
	$(RUN) bench/bench_plan.py $(BENCH_PLAN_ARGS)

# The audit before success, alone: a stored plan of N names in one folder
# audited, and held as --resume holds it (BENCH_AUDIT_ARGS='--names 1000000').
BENCH_AUDIT_ARGS ?=
bench-audit: env build
	$(RUN) bench/bench_audit.py $(BENCH_AUDIT_ARGS)

# What one picture costs by format, the plan's rates (cost.py).
bench-rates: env build
	$(RUN) bench/bench_rates.py $(BENCH_RATES_ARGS)

# The units' lengths against their aim and the end of a run, this checkout
# against the fork point from main (BENCH_UNITS_ARGS='--sets scans').
BENCH_UNITS_ARGS ?=
bench-units: env build parallel
	$(RUN) bench/bench_units.py $(BENCH_UNITS_ARGS)

# --hosts and --slurm on the tests' cluster of four machines (root) against
# hand-cut slices by ssh and by a plain sbatch array (BENCH_CLUSTER_ARGS='--files 3000').
BENCH_CLUSTER_ARGS ?=
bench-cluster: env build parallel sshd slurm
	$(RUN) bench/bench_cluster.py $(BENCH_CLUSTER_ARGS)

callgrind: env build valgrind
	$(RUN) bench/bench_job.py --callgrind

# The whole suite against a build with AddressSanitizer and UBSan, in its
# own folder. The interpreter is not instrumented, so the runtimes are
# preloaded into it (and into every interpreter a test starts); it never
# frees everything at exit, hence no leak check. Both abort on the first
# report, which fails the test whose interpreter it was. ASan's reports
# also go to files, so that one from a child whose exit status a test does
# not look at still fails the run (UBSan next to ASan ignores log_path).
ASAN_BUILD := $(BUILD)/asan
ASAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
ASAN_REPORTS := $(CURDIR)/$(ASAN_BUILD)/reports
asan: env parallel sshd slurm turbojpeg faketime
	$(MAKE) --no-print-directory BUILD=$(ASAN_BUILD) SANITIZE='$(ASAN_FLAGS)' build
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$(ASAN_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:abort_on_error=1 \
	PYTHONPATH=$(CURDIR)/$(ASAN_BUILD):$(SITE) $(PY) -m pytest -p no:cacheprovider $(TESTS) $(PYTEST_ARGS)
	@if [ -n "$$(ls $(ASAN_REPORTS))" ]; then cat $(ASAN_REPORTS)/*; exit 1; fi

# The job end to end under memcheck: once on the example folder, plus a
# subfolder (skipped by the job) and a larger picture; once more on a file
# that is no image, through the failure exit and its traceback record,
# where the import must fail (status 1) without a memcheck error (99).
# Only the interpreter's allocator and the loader are suppressed.
MEMCHECK_DIR := out/memcheck
MEMCHECK := PYTHONPATH=$(CURDIR)/$(BUILD):$(SITE) valgrind --tool=memcheck --error-exitcode=99 \
	--suppressions=tools/valgrind-python.supp --leak-check=no --track-origins=yes --num-callers=40
memcheck: env build valgrind
	rm -rf $(MEMCHECK_DIR) && mkdir -p $(MEMCHECK_DIR)/input/subfolder $(MEMCHECK_DIR)/broken
	cp examples/input/* $(MEMCHECK_DIR)/input/
	$(RUN) bench/make_images.py $(MEMCHECK_DIR)/input 1 640 480 5 3
	echo 'not an image' > $(MEMCHECK_DIR)/broken/notes.txt
	$(MEMCHECK) $(PY) -c 'import pallorix' $(MEMCHECK_DIR)/input $(MEMCHECK_DIR)/output
	$(MEMCHECK) $(PY) -c 'import pallorix' $(MEMCHECK_DIR)/broken $(MEMCHECK_DIR)/output; \
	  status=$$?; [ $$status -eq 1 ] || { echo "memcheck: status $$status, expected 1"; exit 1; }
	@echo "memcheck: clean; converted:" && ls $(MEMCHECK_DIR)/output

clean:
	rm -rf build out

# The manual page pallorix.1, made from the command's options; a test fails
# while the committed page is not the one they make.
.PHONY: man
man:
	$(PY) tools/make-manpage
