# One entry point for the commands everyone runs. `make test` is what CI runs.
R ?= R
RSCRIPT ?= Rscript
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

.PHONY: all deps install demo test test-cpp test-r sanitize tsan valgrind check bench format format-check settings clean

all: install

deps:
	bash tools/install-deps.sh

# Reinstalls only when a package file changed since the last install, from a
# built tarball so that the vignette is installed too; every object is rebuilt
# (R does not track header changes). Output goes to install.log, shown only when
# the install fails.
PACKAGE_FILES := $(shell find DESCRIPTION NAMESPACE R src man inst vignettes -type f \
  ! -name '*.o' ! -name '*.so' 2>/dev/null)

install: deps .installed

.installed: $(PACKAGE_FILES)
	@echo "installing corvane with its vignette (output in install.log)"
	@rm -rf build-package && mkdir -p build-package
	@# Objects a direct `R CMD INSTALL .` left in src/ would be reused against newer headers.
	@find src \( -name '*.o' -o -name '*.so' \) -delete
	@{ (cd build-package && MAKEFLAGS=-j$(JOBS) $(R) CMD build --no-manual ..) && \
	  MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-test-load build-package/corvane_*.tar.gz; } \
	  > install.log 2>&1 || { cat install.log; exit 1; }
	@rm -rf build-package
	@touch $@

# The main job: install, then train and predict on a real corpus.
demo: install
	$(RSCRIPT) inst/scripts/main_job.R

# Sequential on purpose: deps first, then each suite.
test:
	$(MAKE) deps
	$(MAKE) test-cpp
	$(MAKE) test-r

test-cpp:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-r: install
	$(RSCRIPT) tools/run-r-tests.R
	$(RSCRIPT) tools/run-readme.R

# The core under AddressSanitizer and UBSan, then a short run of each fuzz target.
sanitize:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	for f in $(ASAN_BUILD)/*_fuzz; do [ -x "$$f" ] || continue; "$$f" 2000 || exit 1; done

# The C++ suite under ThreadSanitizer (its tests take about a minute on four cores): a race
# between the package's threads fails the test that ran into it.
tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

# Every failure path of the entry points under valgrind: nothing the package
# allocated may be lost.
valgrind: install
	bash tools/valgrind-r.sh

check:
	rm -rf check && mkdir -p check
	cd check && $(R) CMD build .. && _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_LIMIT_CORES_=TRUE $(R) CMD check --no-manual corvane_*.tar.gz
	@! grep -E '^Status: .*(ERROR|WARNING)' check/corvane.Rcheck/00check.log

bench: install
	$(RSCRIPT) bench/train_newsgroups.R

# The R layer's copy of the settings table, from src/corpus/settings.h (the C++
# suite checks that it is up to date).
settings:
	$(CXX) -std=c++17 -Isrc tools/settings_table.cpp -o settings_table.tmp
	./settings_table.tmp > R/settings_table.R; status=$$?; rm -f settings_table.tmp; exit $$status

FORMATTED = $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/cpp/*.cpp' 'tests/cpp/*.h' 'bench/*.cpp' 'tools/*.cpp')

format:
	clang-format -i $(FORMATTED)

format-check:
	clang-format --dry-run --Werror $(FORMATTED)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) check src/*.o src/*/*.o src/*.so .installed install.log
