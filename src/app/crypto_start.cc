// Linked into the static Linux release only, with
// -Wl,--wrap=OPENSSL_cpuid_setup.
//
// libcrypto's x86_64 code calls OPENSSL_cpuid_setup from the executable's
// .init section, before main, in every process: some ten cpuid
// instructions, each a trip to the hypervisor on a virtual machine, paid
// by every command, though most commands never use cryptography. The
// library's own initialisation (OPENSSL_init_crypto with any option, as
// libcurl's TLS set-up does) calls it again; that call does the work.
// Until then libcrypto's capability vector stays zero, which selects its
// plain code paths, never wrong ones.

extern "C" void __real_OPENSSL_cpuid_setup();

extern "C" void __wrap_OPENSSL_cpuid_setup() {
  // The first call is the one from .init, while the process is still one
  // thread; later calls read the flag only.
  static bool started = false;
  if (!started) {
    started = true;
    return;
  }
  __real_OPENSSL_cpuid_setup();
}
