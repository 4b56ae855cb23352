// Registration of the router with the device service and the bound-user query. Each
// call is one HTTP exchange (10 s per step) on the caller's thread; no state is shared,
// so any thread may call them without a lock.
//
// Settings:
//   TARSA_DEVICE_HOST   device service host[:port] (default "device.tarsa-cloud.net")
//   TARSA_DEVICE_SALT   registration salt appended to every signed text
//                       (default "TARSA-7F3K-29QX-B8MZ1")
#pragma once

// Size of the area filled by get_device_bind_info: the user's identifier in the first
// half, the name in the second, each zero-terminated.
constexpr int DEVICE_BIND_INFO_SIZE = 64;
constexpr int DEVICE_BIND_FIELD_SIZE = 32;

// Results common to both calls:
//   -1 no memory pool, or a reply without a numeric "errno"; -2 a required argument missing;
//   -3 the endpoint has no host or port; r-1000 request generation failed with r;
//   r-3000 the exchange failed with r (-3000: no data); r-2000 response parsing failed
//   with r (-2000: no body); -4 the body is not JSON.

// Reports the router. hw_name, dev_name and sys_version may be nullptr (sent empty).
// The service's "errno" (0 = registered) or a negative code above. The password and the
// proofs derived from it are never logged.
int register_device(const char* device_id, const char* hw_name, const char* dev_name, const char* sys_version,
                    const char* password, const char* push_uid, const char* sw_version);

// Asks who the router is bound to. 0 with `out` (DEVICE_BIND_INFO_SIZE bytes) filled
// ("tarsaid" in the first half, "tarsaname" in the second; missing members leave their
// half as it was); the service's non-zero "errno"; or a negative code above.
int get_device_bind_info(const char* device_id, char* out);
