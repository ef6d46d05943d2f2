// ONNX Runtime's time per frame for a denoise network graph, one CPU thread,
// for comparison with bench/denoise_hop.cpp. Not run in CI.
//
//   NODE_PATH=/work/onnx-ref/node_modules node bench/onnx_reference/bench_onnx.js MODEL.onnx [runs]
//
// Each run is one frame (T = 1) with fixed random features, as the engine
// calls the network once per hop; prints the median and 99th percentile in
// microseconds after a warm-up.
'use strict';

const ort = require('onnxruntime-node');

function features(dims, seed) {
  let s = seed >>> 0;
  const data = new Float32Array(dims.reduce((a, b) => a * b, 1));
  for (let i = 0; i < data.length; ++i) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    data[i] = s / 2 ** 31 - 1;
  }
  return new ort.Tensor('float32', data, dims);
}

async function main() {
  const [model, runsText] = process.argv.slice(2);
  const runs = Number(runsText || 2000);
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
    executionProviders: ['cpu'],
  });
  const bins = Number(session.inputMetadata?.find?.((m) => m.name === 're')?.shape?.[1] || 96);
  const feeds = {
    re: features([1, bins], 1),
    im: features([1, bins], 2),
    erb: features([1, 32], 3),
    aux: features([1, 66], 4),
  };
  for (let i = 0; i < 100; ++i) await session.run(feeds);
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = process.hrtime.bigint();
    await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(`${model}: ${runs} frames, median ${at(0.5).toFixed(1)} us, p99 ${at(0.99).toFixed(1)} us per frame`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
