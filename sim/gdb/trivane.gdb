# gdb settings for the trivane virtual board (trivane-sim --gdb PORT), installed beside the image:
#   gdb-multiarch -x PREFIX/share/trivane/trivane.gdb -ex 'target remote 127.0.0.1:PORT' trivane.elf
#
# gdb keeps the registers it has read until the target stops after a continue or a step. The
# board's monitor words that put it elsewhere (reset, snapshot restore, halt after resume) cannot
# tell gdb so through the remote protocol, so gdb reads the registers again after each one.
define hookpost-monitor
  maintenance flush register-cache
end
