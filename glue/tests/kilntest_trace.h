// A process-wide record of events for the loader tests: the test libraries
// note when they are mapped and unmapped.
#ifndef GLUE_TESTS_KILNTEST_TRACE_H
#define GLUE_TESTS_KILNTEST_TRACE_H

extern "C" {
__attribute__((visibility("default"))) void kilntest_trace(const char* event);
// The events so far, each followed by ";".
__attribute__((visibility("default"))) const char* kilntest_trace_text();
__attribute__((visibility("default"))) void kilntest_trace_clear();
}

#endif
