// A stand-in for a paging gateway and a chat web hook: records every POST
// it receives as one line of JSON, {"at": arrival in Unix seconds, "path":
// the request's path, "body": the request body}, so a test can count the
// notifications of each and time them.
//   node webhook_receiver.js ADDRESS PORT FILE
'use strict';
const fs = require('fs');
const http = require('http');

const [address, port, file] = process.argv.slice(2);
http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
        if (request.method === 'POST') {
            const at = Date.now() / 1000;
            const text = Buffer.concat(chunks).toString('utf8');
            let body;
            try {
                body = JSON.parse(text);
            } catch (error) {
                body = text;
            }
            fs.appendFileSync(file, JSON.stringify({ at, path: request.url, body }) + '\n');
        }
        response.end();
    });
}).listen(Number(port), address);
