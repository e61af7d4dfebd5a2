# Rewrites CoreMark's text so `env.clock_ms` becomes a function of the module itself: a clock that
# advances STEP_MS per call. Then an engine that cannot supply imports runs the same work as ours.
# cmake -DIN=coremark.wat -DOUT=coremark-fakeclock.wat -DSTEP_MS=1000 -P fake_clock.cmake
file(READ "${IN}" text)
string(REGEX MATCH "\\(import \"env\" \"clock_ms\" \\(func \\(;0;\\) \\(type ([0-9]+)\\)\\)\\)" import "${text}")
if(NOT import)
  message(FATAL_ERROR "${IN}: no import env.clock_ms as function 0")
endif()
set(type ${CMAKE_MATCH_1})
string(REGEX MATCHALL "\n  \\(global " globals "${text}")
list(LENGTH globals clock)  # the new global's index: after every defined one (the module imports none)
string(REPLACE "${import}"
  "(func (;0;) (type ${type}) global.get ${clock} i64.const ${STEP_MS} i64.add global.set ${clock} global.get ${clock})"
  text "${text}")
string(FIND "${text}" "\n  (export " at)
if(at LESS 0)
  message(FATAL_ERROR "${IN}: no export to put the clock before")
endif()
string(SUBSTRING "${text}" 0 ${at} head)
string(SUBSTRING "${text}" ${at} -1 tail)
file(WRITE "${OUT}" "${head}\n  (global (;${clock};) (mut i64) (i64.const 0))${tail}")
