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
TESTEXT_SRC := $(STATE_SRC) $(SUPPORT_SRC) $(sort $(wildcard tests/ext/*.cpp))

obj = $(patsubst %.cpp,$(BUILD)/obj/%.o,$(1))

ENV := .env/stamp
SITE := $(CURDIR)/.env/site
RUN := PYTHONPATH=$(CURDIR)/$(BUILD):$(SITE) $(PY)

.PHONY: all env build example test clean
all: build

env: $(ENV)
$(ENV): requirements.txt tools/setup-env tools/find-python2
	tools/setup-env

build: $(BUILD)/pallorix.so $(BUILD)/_pallorix_test.so

$(BUILD)/pallorix.so: $(call obj,$(MODULE_SRC)) module/exports.map
	$(CXX) $(LDFLAGS) -Wl,--version-script=module/exports.map -o $@ $(call obj,$(MODULE_SRC))

$(BUILD)/_pallorix_test.so: $(call obj,$(TESTEXT_SRC)) tests/ext/exports.map
	$(CXX) $(LDFLAGS) -Wl,--version-script=tests/ext/exports.map -o $@ $(call obj,$(TESTEXT_SRC))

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
test: env build
	$(RUN) -m pytest -p no:cacheprovider tests $(PYTEST_ARGS)

clean:
	rm -rf build out
