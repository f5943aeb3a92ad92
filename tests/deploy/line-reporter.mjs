// node:test reporter that prints a test as check-chart prints its other
// checks: one line, and beneath a failure what failed.
export default async function* lineReporter(source) {
  for await (const event of source) {
    if (event.data?.nesting !== 0) continue;
    if (event.type === 'test:pass') {
      yield `ok    ${event.data.name}\n`;
    } else if (event.type === 'test:fail') {
      const error = event.data.details.error;
      const cause = error?.cause ?? error;
      // Node's own frames say nothing about the chart.
      const text = String(cause?.stack ?? cause?.message ?? cause)
        .split('\n')
        .filter((line) => !/^\s+at (.*\()?node:/.test(line))
        .join('\n');
      yield `FAIL  ${event.data.name}\n${text.replace(/^/gm, '      ')}\n`;
    }
  }
}
