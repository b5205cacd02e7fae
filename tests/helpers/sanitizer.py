"""Whether this process runs with AddressSanitizer's runtime (the sanitizer build's tests)."""


def asan_loaded() -> bool:
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()
