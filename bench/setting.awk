# The cpus column of run.sh ("all", "0", "all+load2", "0+load2") as words
# after the file system, the processors named `cpu` ("cpu", "CPU").
function setting(cpus, cpu,    load, words) {
  if (match(cpus, /\+load[0-9]+$/)) {
    load = substr(cpus, RSTART + 5)
    cpus = substr(cpus, 1, RSTART - 1)
  }
  if (cpus != "all") words = cpu " " cpus
  if (load != "") words = words (words == "" ? "" : ", ") "load " load
  return words == "" ? "" : " (" words ")"
}
