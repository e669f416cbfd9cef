# Sources of the control channel and input injection, added to the server library.
set(VT_CONTROL_SOURCES
  control_channel.cpp
)
