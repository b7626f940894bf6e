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

obj = $(patsubst %.cpp,$(BUILD)/obj/%.o,$(1))

ENV := .env/stamp
SITE := $(CURDIR)/.env/site
RUN := PYTHONPATH=$(CURDIR)/$(BUILD):$(SITE) $(PY)

.PHONY: all env build example test asan memcheck bench bench-command callgrind clean parallel valgrind
all: build

env: $(ENV)
$(ENV): requirements.txt tools/setup-env tools/find-python2
	tools/setup-env

build: $(BUILD)/pallorix.so $(BUILD)/_pallorix_test.so $(BUILD)/_pallorix_module_test.so

# Programs from Debian that some targets need: installed when missing and
# we are root, else the command that would install them is printed.
parallel:
	@tools/need-debian parallel
valgrind:
	@tools/need-debian valgrind

$(BUILD)/pallorix.so: $(call obj,$(MODULE_SRC)) module/exports.map
	$(CXX) $(LDFLAGS) -Wl,--version-script=module/exports.map -o $@ $(call obj,$(MODULE_SRC))

$(BUILD)/_pallorix_test.so: $(call obj,$(TESTEXT_SRC)) tests/ext/exports.map
	$(CXX) $(LDFLAGS) -Wl,--version-script=tests/ext/exports.map -o $@ $(call obj,$(TESTEXT_SRC))

$(BUILD)/_pallorix_module_test.so: $(call obj,$(MODULE_TESTEXT_SRC)) tests/module_ext/exports.map
	$(CXX) $(LDFLAGS) -Wl,--version-script=tests/module_ext/exports.map -o $@ $(call obj,$(MODULE_TESTEXT_SRC))

$(BUILD)/obj/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(CXXFLAGS) -MMD -MP -c $< -o $@

# Static type tables in the test extension name only the slots they fill.
$(BUILD)/obj/tests/%.o: CXXFLAGS += -Wno-missing-field-initializers

-include $(shell find $(BUILD)/obj -name '*.d' 2>/dev/null)

# The job on the bundled example folder.
example: env build
	rm -rf out/example
	$(RUN) -c 'import pallorix' examples/input out/example
	@echo "converted into out/example:" && ls out/example

PYTEST_ARGS ?=
test: env build parallel
	$(RUN) -m pytest -p no:cacheprovider tests $(PYTEST_ARGS)

# Figures, not tests: the job against the plain script and the bare library
# calls (wall time, memory; instructions under callgrind), the fast paths
# against the interpreter's generic calls, and the command against hand-cut
# slices (bench-command alone: BENCH_COMMAND_ARGS='--sizes 0 photos3000').
BENCH_ARGS ?=
BENCH_COMMAND_ARGS ?=
bench: env build
	$(RUN) bench/bench_job.py $(BENCH_ARGS)
	$(RUN) bench/bench_ops.py
	$(MAKE) --no-print-directory bench-command

bench-command: env build
	@tools/need-debian parallel || echo "the command's figures need GNU parallel: skipped"
	@tools/need-debian mogrify imagemagick || echo "the command's mogrify rows need Debian's imagemagick: skipped"
	$(RUN) bench/bench_command.py $(BENCH_COMMAND_ARGS)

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
asan: env parallel
	$(MAKE) --no-print-directory BUILD=$(ASAN_BUILD) SANITIZE='$(ASAN_FLAGS)' build
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$(ASAN_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:abort_on_error=1 \
	PYTHONPATH=$(CURDIR)/$(ASAN_BUILD):$(SITE) $(PY) -m pytest -p no:cacheprovider tests $(PYTEST_ARGS)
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
