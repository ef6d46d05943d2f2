// Runs one ONNX graph in ONNX Runtime on one CPU thread and writes its outputs.
//
//   node run_reference.js <request.json>
//
// The request names the model file, the feeds ({name: {type, dims, data}})
// and the file that receives the outputs as {name: {dims, data}}. Float32
// values travel as JSON numbers, which hold every float32 exactly.
// onnxruntime-node is found through NODE_PATH (make_onnx_fixtures.py sets it).
'use strict';

const fs = require('fs');
const ort = require('onnxruntime-node');

const ARRAYS = { float32: Float32Array, uint8: Uint8Array, int64: BigInt64Array };

async function main() {
  const request = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const session = await ort.InferenceSession.create(request.model, {
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    executionProviders: ['cpu'],
  });
  const feeds = {};
  for (const [name, feed] of Object.entries(request.feeds)) {
    feeds[name] = new ort.Tensor(feed.type, ARRAYS[feed.type].from(feed.data), feed.dims);
  }
  const results = await session.run(feeds);
  const out = {};
  for (const [name, tensor] of Object.entries(results)) {
    out[name] = { dims: tensor.dims.map(Number), data: Array.from(tensor.data, Number) };
  }
  fs.writeFileSync(request.out, JSON.stringify(out));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
