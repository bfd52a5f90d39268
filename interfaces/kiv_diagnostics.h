/* The controller's diagnostics library: trace records, and service-diagnostic
 * messages and events. Plain C functions, callable from any thread.
 *
 * A record is made in two calls: a *_msg or *_event call that builds the
 * message value from a printf-style format, then a *_log call that hands the
 * record with its site fields to the library. The library may keep pointers to
 * the format's arguments until the matching *_log call has returned. */
#pragma once

#include <stdint.h>

/* Lets GCC and Clang check the arguments against the format. */
#if defined(__GNUC__)
#define KIV_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#else
#define KIV_PRINTF_FORMAT(format_index, first_argument)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque message value, passed from the *_msg / *_event call to the *_log call
 * unchanged. Callers never look into it. */
typedef struct kiv_msg {
  const char* text; /* the record's text, valid until the *_log call returns */
  int32_t kind;     /* library-internal */
  int32_t id;       /* library-internal */
} kiv_msg_t;

/* Non-zero when trace records of `level` are wanted. */
int32_t trace_enabled(int32_t level);

kiv_msg_t kiv_trc_msg(const char* format, ...) KIV_PRINTF_FORMAT(1, 2);
void kiv_trc_log(const char* file, int32_t line, const char* function, const char* category,
                 kiv_msg_t message);

kiv_msg_t kiv_sds_msg(int32_t id, const char* format, ...) KIV_PRINTF_FORMAT(2, 3);
/* Callers pass the empty text as the format. */
kiv_msg_t kiv_sds_event(int32_t id, const char* format, ...);
void kiv_sds_log(const char* file, int32_t line, const char* function, const char* category,
                 kiv_msg_t message);

#ifdef __cplusplus
}
#endif
