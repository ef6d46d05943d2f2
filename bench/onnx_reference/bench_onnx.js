// ONNX Runtime's time per frame for a denoise network graph written by
// make_bench_model.py, one CPU thread, for comparison with
// bench/denoise_hop.cpp. Not run in CI.
//
//   NODE_PATH=DIR node bench/onnx_reference/bench_onnx.js MODEL.onnx [frames]
//   NODE_PATH=DIR node bench/onnx_reference/bench_onnx.js --serve MODEL.onnx [EMPTY.onnx]
//
// DIR is a node_modules folder holding onnxruntime-node (installed outside the
// repository: npm install --ignore-scripts onnxruntime-node). Each run is one
// frame (T = 1) with fixed random features, as the engine calls its network
// once per hop; the frame GRU states ("h0".. in, "h0_next".. out) are carried
// from run to run. The first form prints the median and 99th percentile in
// microseconds after a warm-up. The second serves rounds to bench_denoise_hop:
// for each line "N" on standard input it runs N frames and answers one line
// "MEDIAN P99" in microseconds, followed by " EMPTY" (the median of N runs of
// the pass-through graph, the binding's own cost) when EMPTY.onnx is given;
// it prints "ready" once warm.
'use strict';

const readline = require('readline');
const ort = require('onnxruntime-node');

const kWarmupFrames = 100;

function features(dims, seed) {
  let s = seed >>> 0;
  const data = new Float32Array(dims.reduce((a, b) => a * b, 1));
  for (let i = 0; i < data.length; ++i) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    data[i] = s / 2 ** 31 - 1;
  }
  return new ort.Tensor('float32', data, dims);
}

async function open(model) {
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
    executionProviders: ['cpu'],
  });
  const dims = (name, fallback) => {
    const meta = session.inputMetadata?.find?.((m) => m.name === name);
    return meta?.shape?.map((d) => (typeof d === 'number' ? d : 1)) ?? fallback;
  };
  const bins = dims('re', [1, 96])[1];
  const feeds = {
    re: features([1, bins], 1),
    im: features([1, bins], 2),
    erb: features([1, 32], 3),
    aux: features([1, 66], 4),
  };
  const states = session.inputNames.filter((name) => /^h\d+$/.test(name));
  for (const name of states) {
    feeds[name] = new ort.Tensor('float32', new Float32Array(dims(name, [1, 512])[1]), dims(name, [1, 512]));
  }
  // One frame; the next frame starts from the states this one wrote.
  const frame = async () => {
    const results = await session.run(feeds);
    for (const name of states) feeds[name] = results[name + '_next'];
  };
  for (let i = 0; i < kWarmupFrames; ++i) await frame();
  return frame;
}

async function time(frame, runs) {
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = process.hrtime.bigint();
    await frame();
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return [at(0.5), at(0.99)];
}

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--serve') {
    const frame = await open(args[1]);
    const empty = args[2] ? await open(args[2]) : null;
    console.log('ready');
    for await (const line of readline.createInterface({ input: process.stdin })) {
      const runs = Number(line) || 1;
      const [median, p99] = await time(frame, runs);
      const binding = empty ? ` ${(await time(empty, runs))[0].toFixed(2)}` : '';
      console.log(`${median.toFixed(2)} ${p99.toFixed(2)}${binding}`);
    }
    return;
  }
  const [model, runsText] = args;
  const runs = Number(runsText || 2000);
  const [median, p99] = await time(await open(model), runs);
  console.log(`${model}: ${runs} frames, median ${median.toFixed(1)} us, p99 ${p99.toFixed(1)} us per frame`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
