# make run   installs what is missing, builds and starts Velvora
# make test  installs what is missing, builds and runs every test
# make test-sanitize  the same with AddressSanitizer and UBSan, in build-sanitize/
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test test-sanitize deps configure build bench clean format

run: build
	./$(BUILD)/velvora

test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

test-sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS=-DVELVORA_SANITIZE=address,undefined

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

bench: build
	./scripts/install-deps --sound-servers
	./scripts/run-benchmarks $(BUILD)

format:
	find src tests bench tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
