# shellcheck shell=bash
# Sourced by scripts/test and scripts/run: how long a part took, on the clock and in CPU time.

# CPU time of the children this shell has waited for, in clock ticks (utime and stime of the
# children, fields 16 and 17 of /proc/PID/stat).
child_ticks() {
  local stat
  stat=$(</proc/$$/stat)
  read -r -a fields <<<"${stat##*) }"
  echo $((fields[13] + fields[14]))
}

# Runs the command and sets `took` to "XmYYs, CPU XmYYs": the CPU time of every process it waited
# for counts. Returns the command's status. Call it from the script's own shell, not a subshell.
timed_run() {
  local start=$SECONDS ticks status=0
  ticks=$(child_ticks)
  "$@" || status=$?
  ticks=$(($(child_ticks) - ticks))
  local cpu=$((ticks / $(getconf CLK_TCK))) wall=$((SECONDS - start))
  # shellcheck disable=SC2034 # read by the caller
  took=$(printf '%dm%02ds, CPU %dm%02ds' $((wall / 60)) $((wall % 60)) $((cpu / 60)) $((cpu % 60)))
  return "$status"
}
