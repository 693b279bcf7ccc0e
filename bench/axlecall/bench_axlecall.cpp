// The packet check and the serial driver's receive path on the simulated UART.
#include <benchmark/benchmark.h>

#include <string>

#include "comms/packet_format.h"
#include "comms/serial_port.h"
#include "platform/platform.h"
#include "platform/serial/scripted_device.h"
#include "platform/serial/simulated_port_io.h"
#include "support/test_platform.h"

namespace {

void BM_CheckPacket(benchmark::State& state) {
  qp::NodeIdent ident;
  ident.NodeId = "NODE07";
  ident.Password = "TRUSTNO1";
  const std::string packet = qp::BuildPacket(ident);
  for (auto _ : state) benchmark::DoNotOptimize(qp::TestPacket(packet));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(packet.size()));
}
BENCHMARK(BM_CheckPacket);

// Bytes from the device through the UART model and the interrupt handler
// into the receive ring, read back by the program, 1000 bytes per tick.
void BM_DriverReceive(benchmark::State& state) {
  qp::TestPlatform tp;
  qp::serial::SimulatedPortIo io(tp.clock());
  qp::serial::ScriptedDevice modem;
  io.Attach(1, &modem);
  qp::SerialPort port(io);
  port.Open(1);
  const std::string chunk(1000, 'x');
  for (auto _ : state) {
    modem.ReceiveAt(tp.clock().elapsed_ms(), chunk);
    tp.clock().Advance(1);
    while (!port.ReceiveEmpty()) benchmark::DoNotOptimize(port.ReadByte());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_DriverReceive);

}  // namespace
